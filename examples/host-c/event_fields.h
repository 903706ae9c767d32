/* Reading members of the engine's events. Every event is one flat, compact
 * JSON object (no spaces, keys in ascending byte order), so a member "key" is
 * found where the text `"key":` occurs: inside a string value every quote is
 * escaped, so that text cannot occur there. */
#ifndef ORV_HOST_EXAMPLE_EVENT_FIELDS_H
#define ORV_HOST_EXAMPLE_EVENT_FIELDS_H

#include <stddef.h>

/* The string member `key`, unescaped into a new NUL-terminated text (free()
 * it), or NULL when there is none. */
char* event_string(const char* json, const char* key);

/* The integer member `key` in *value: 1 when found, 0 otherwise. */
int event_integer(const char* json, const char* key, long* value);

/* 1 when the string member `key` equals `text`. */
int event_is(const char* json, const char* key, const char* text);

#endif
