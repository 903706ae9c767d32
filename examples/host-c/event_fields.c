/*
 * Finds a member of an event by plain text search and decodes its value as a string or an integer,
 * without building a JSON tree. Both readers start from member_value, and event_is compares
 * through event_string. The search pattern allows no space before the colon, so it relies on the
 * events' compact form.
 */
#include "event_fields.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The first character of the value of member `key`, or NULL. */
static const char* member_value(const char* json, const char* key) {
  char pattern[80];
  /* snprintf returns the length it needed, so a key over 76 bytes, whose pattern would be cut, is
     not searched for. */
  if (snprintf(pattern, sizeof pattern, "\"%s\":", key) >= (int)sizeof pattern) return NULL;
  const char* found = strstr(json, pattern);
  return found ? found + strlen(pattern) : NULL;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Appends code point `cp` (below 0x10000, not a surrogate) as UTF-8. */
static char* put_utf8(char* out, unsigned cp) {
  /* U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. */
  if (cp < 0x80) {
    *out++ = (char)cp;
  } else if (cp < 0x800) {
    *out++ = (char)(0xC0 | cp >> 6);
    *out++ = (char)(0x80 | (cp & 0x3F));
  } else {
    *out++ = (char)(0xE0 | cp >> 12);
    *out++ = (char)(0x80 | (cp >> 6 & 0x3F));
    *out++ = (char)(0x80 | (cp & 0x3F));
  }
  return out;
}

char* event_string(const char* json, const char* key) {
  const char* p = member_value(json, key);
  if (p == NULL || *p != '"') return NULL;
  ++p;
  char* text = malloc(strlen(p) + 1); /* the unescaped text is never longer */
  if (text == NULL) return NULL;
  char* out = text;
  for (; *p != '"'; ++p) {
    if (*p == '\0') goto invalid;
    if (*p != '\\') {
      *out++ = *p;
      continue;
    }
    switch (*++p) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '/': *out++ = '/'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        unsigned cp = 0;
        /* A NUL is no hex digit, so the loop stops before reading past the end of the text. */
        for (int i = 1; i <= 4; ++i) {
          int digit = hex_digit(p[i]);
          if (digit < 0) goto invalid;
          cp = cp * 16 + (unsigned)digit;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) goto invalid; /* the engine writes non-ASCII as UTF-8 */
        out = put_utf8(out, cp);
        /* p stands on the u; this moves it to the last digit, and the loop's ++p steps past it. */
        p += 4;
        break;
      }
      default: goto invalid;
    }
  }
  *out = '\0';
  return text;
invalid:
  free(text);
  return NULL;
}

int event_integer(const char* json, const char* key, long* value) {
  const char* p = member_value(json, key);
  if (p == NULL) return 0;
  char* end = NULL;
  long parsed = strtol(p, &end, 10);
  /* A number must run up to the next comma or brace, so 12.5 is refused and *value stays as it
     was. */
  if (end == p || (*end != ',' && *end != '}')) return 0;
  *value = parsed;
  return 1;
}

int event_is(const char* json, const char* key, const char* text) {
  char* value = event_string(json, key);
  int same = value != NULL && strcmp(value, text) == 0;
  free(value);
  return same;
}
