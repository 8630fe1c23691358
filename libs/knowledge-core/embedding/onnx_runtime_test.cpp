#include "embedding/onnx_runtime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/model_fixtures.h"
#include "testing/temp.h"

namespace knowledge_core::embedding::onnx {
namespace {

TEST(OnnxRuntime, LoadsTheLibraryAndReadsTheModelsInputsAndOutputs) {
  auto rt = runtime();
  ASSERT_TRUE(rt.has_value()) << rt.error().message;
  EXPECT_TRUE(version(**rt).starts_with("1."));

  auto session = Session::open(*rt, testing::model_fixtures() / "embedder.onnx", {.intra_threads = 1});
  ASSERT_TRUE(session.has_value()) << session.error().message;
  ASSERT_EQ(session->inputs().size(), 3u);
  EXPECT_EQ(session->inputs()[0].name, "input_ids");
  EXPECT_EQ(session->inputs()[0].element_type, 7);
  EXPECT_EQ(session->inputs()[0].dims, (std::vector<std::int64_t>{-1, -1}));
  ASSERT_EQ(session->outputs().size(), 1u);
  EXPECT_EQ(session->outputs()[0].name, "last_hidden_state");
  EXPECT_EQ(session->outputs()[0].dims, (std::vector<std::int64_t>{-1, -1, 384}));

  // Two rows of three ids; the second row's last position is padding.
  std::vector<std::int64_t> ids{0, 10, 2, 0, 11, 1}, mask{1, 1, 1, 1, 1, 0}, types(6, 0);
  std::vector<Int64Input> inputs{{"token_type_ids", types, {2, 3}},
                                 {"input_ids", ids, {2, 3}},
                                 {"attention_mask", mask, {2, 3}}};
  auto out = session->run(inputs);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{2, 3, 384}));
  ASSERT_EQ(out->values().size(), 2u * 3 * 384);
  EXPECT_EQ(out->values()[(3 + 2) * 384], 0.0f);  // masked out
  EXPECT_NE(out->values()[(3 + 1) * 384], 0.0f);
  EXPECT_TRUE(std::isfinite(out->values()[7]));

  // An input missing, or of the wrong size, fails the run and nothing else.
  inputs.pop_back();
  EXPECT_EQ(session->run(inputs).error().code, code::semantic_unavailable);
  inputs.push_back({"attention_mask", std::span(mask).first(5), {2, 3}});
  EXPECT_EQ(session->run(inputs).error().code, code::semantic_unavailable);
}

TEST(OnnxRuntime, AMissingOrBrokenLibraryOrModelIsSemanticUnavailable) {
  testing::TempDir dir;
  auto not_a_library = dir.write("libonnxruntime.so.1", "not a shared library");
  for (const auto& candidates : {std::vector<std::filesystem::path>{},
                                 std::vector<std::filesystem::path>{dir / "missing.so"},
                                 std::vector<std::filesystem::path>{not_a_library}}) {
    auto rt = load_runtime(candidates);
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().code, code::semantic_unavailable);
  }

  auto rt = runtime();
  ASSERT_TRUE(rt.has_value());
  auto bad = dir.write("model.onnx", "not a model");
  for (const auto& model : {bad, dir / "absent.onnx"}) {
    auto session = Session::open(*rt, model, {.intra_threads = 1});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code, code::semantic_unavailable);
  }
}

}  // namespace
}  // namespace knowledge_core::embedding::onnx
