/*
 * Pins down how nested_within judges whether the containers in a text nest deeper than a limit.
 * Two helpers build texts of a known depth, and a table checks them at the limit and one past it,
 * next to hand-written edge cases. The other tests run a huge text on a small stack and compare
 * the count with the depth the JSON library parses.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "orv/internet/nesting.h"
#include "small_stack.h"

using orv::internet::max_json_depth;
using orv::internet::nested_within;

namespace {

// `depth` arrays around a number.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// `depth` containers, alternating objects and arrays.
std::string mixed(std::size_t depth) {
  std::string open, close;
  // Closers go in at the front so that they mirror the openers: depth 3 gives {"k":[{"k":null}]}.
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "{\"k\":" : "[";
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "null" + close;
}

TEST(NestedWithin, Table) {
  // Depth is judged, not validity: "[1," passes at limit 2, while "[[[[x" is refused at limit 3.
  // The siblings row opens seven containers but is at most three deep, so it passes.
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    bool expected;
  } cases[] = {
      {"scalar", "7", 0, true},
      {"one array at limit 0", "[]", 0, false},
      {"32 arrays", arrays(32), max_json_depth, true},
      {"33 arrays", arrays(33), max_json_depth, false},
      {"32 mixed", mixed(32), max_json_depth, true},
      {"33 mixed", mixed(33), max_json_depth, false},
      {"siblings do not add up", "[[[1]],[[2]],{\"a\":[3]}]", 3, true},
      {"brackets inside a string", "[\"[[[[{{{{\"]", 1, true},
      {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, true},
      {"deep after a shallow start", "[1,[2,[3,[4]]]]", 3, false},
      {"not JSON, shallow", "[1,", 2, true},
      {"not JSON, deep before the error", "[[[[x", 3, false},
      {"comment is a syntax error", "/* [[[[ */ 1", 1, true},
      {"empty text", "", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(nested_within(c.text, c.limit), c.expected) << c.name;
}

// A text whose nesting would exhaust a small stack if anything recursed over it.
TEST(NestedWithin, MillionDeepTextOnASmallStack) {
  const std::string deep = arrays(1'000'000);
  // Starts true so that a call that stored nothing fails the check below. The thread is joined
  // before the value is read.
  bool within = true;
  orv::test::on_small_stack(64 * 1024, [&] { within = nested_within(deep); });
  EXPECT_FALSE(within);
  EXPECT_TRUE(nested_within(arrays(1'000'000), 1'000'000));
}

// What the pass accepts, the library parses to the same depth.
TEST(NestedWithin, AgreesWithTheParser) {
  // Depths start at 1 because depth - 1 below is unsigned and would wrap at 0.
  for (std::size_t depth : {1u, 5u, 32u}) {
    const auto value = nlohmann::json::parse(mixed(depth));
    std::size_t seen = 0;
    const nlohmann::json* at = &value;
    while (at->is_structured()) {
      ++seen;
      at = at->is_object() ? &at->at("k") : &at->at(0);
    }
    EXPECT_EQ(seen, depth);
    EXPECT_TRUE(nested_within(mixed(depth), depth));
    EXPECT_FALSE(nested_within(mixed(depth), depth - 1));
  }
}

}  // namespace
