#include "text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace knowledge_core::json {
namespace {

TEST(Json, RecordsKeepDeclarationOrderValuesSortByBytes) {
  Record r;
  r["zeta"] = 1;
  r["Alpha"] = 2;
  r["가"] = 3;
  r["a"] = 4;
  EXPECT_EQ(dump(r), R"({"zeta":1,"Alpha":2,"가":3,"a":4})");
  Value v;
  v["zeta"] = 1;
  v["Alpha"] = 2;
  v["가"] = 3;
  v["a"] = {{"y", 1}, {"b", 2}};
  EXPECT_EQ(dump(v), R"({"Alpha":2,"a":{"b":2,"y":1},"zeta":1,"가":3})");
}

TEST(Json, FloatsAreShortestAndFinite) {
  Value v = Value::array({1.0, 0.1, 1700000000000.5, -0.0, 1e21, std::numeric_limits<double>::infinity(),
                          std::nan(""), f32(0.1f), f32(1.0f / 3.0f)});
  EXPECT_EQ(dump(v), "[1.0,0.1,1700000000000.5,-0.0,1e+21,null,null,0.1,0.33333334]");
}

TEST(Json, InvalidUtf8NeverThrows) {
  Value v = std::string("a\xFF" "b");
  EXPECT_EQ(dump(v), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_FALSE(parse("{"));
  EXPECT_TRUE(parse("{\"a\":1}"));
}

}  // namespace
}  // namespace knowledge_core::json
