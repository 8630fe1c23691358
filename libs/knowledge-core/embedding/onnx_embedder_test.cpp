#include "embedding/onnx_embedder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/model_fixtures.h"
#include "testing/temp.h"

namespace knowledge_core::embedding {
namespace {

namespace fs = std::filesystem;

struct Installed {
  testing::TempDir dir;
  model::EmbedderSpec spec = testing::tiny_embedder_spec();
  Installed() { testing::install_tiny_embedder(dir.path()); }
  OnnxEmbedder load(std::optional<int> threads = 1) {
    auto e = OnnxEmbedder::load_with(dir.path(), spec, threads);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
    return std::move(*e);
  }
};

float dot(const Vector& a, const Vector& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

void expect_near(const Vector& a, const Vector& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << "component " << i;
}

// The pooled, normalised vector of one window, computed here from a bare run
// of the model over that window alone.
Vector window_vector(const TokenIds& ids) {
  auto session = onnx::Session::open(*onnx::runtime(), testing::model_fixtures() / "embedder.onnx", {});
  std::vector<std::int64_t> mask(ids.size(), 1), types(ids.size(), 0);
  std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(ids.size())};
  auto out = session->run({{"input_ids", ids, shape}, {"attention_mask", mask, shape}, {"token_type_ids", types, shape}});
  Vector v(384, 0.0f);
  for (std::size_t t = 0; t < ids.size(); ++t)
    for (std::size_t d = 0; d < 384; ++d) v[d] += out->values()[t * 384 + d];
  float norm = std::sqrt(dot(v, v));
  for (float& x : v) x /= norm;
  return v;
}

TEST(OnnxEmbedder, BatchesFollowLengthOrderAndBothLimits) {
  struct Case {
    std::vector<std::size_t> counts;
    std::vector<std::vector<std::size_t>> batches;
  };
  const Case cases[] = {
      // 12, a long text's two windows (512 and 392), 42: one batch of four, since 4 x 512 = 2048.
      {{12, 512, 392, 42}, {{0, 3, 2, 1}}},
      // a fifth piece of 512 tokens opens a new batch (5 x 512 > 2048)
      {{12, 512, 392, 42, 512}, {{0, 3, 2, 1}, {4}}},
      {std::vector<std::size_t>(17, 5), {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {16}}},
      {{300, 300, 300, 300, 300, 300, 300, 300}, {{0, 1, 2, 3, 4, 5}, {6, 7}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OnnxEmbedder::plan_batches(c.counts), c.batches);
}

TEST(OnnxEmbedder, LoadsTheInstalledModel) {
  Installed m;
  OnnxEmbedder e = m.load(std::nullopt);
  EXPECT_EQ(e.generation(), kEmbedderGeneration);
  EXPECT_EQ(e.dimensions(), 384u);
  EXPECT_GE(e.threads(), 1);
  EXPECT_LE(e.threads(), 4);
  EXPECT_EQ(m.load(64).threads(), 4);
  EXPECT_EQ(m.load(0).threads(), 1);
}

TEST(OnnxEmbedder, LoadFailuresAreSemanticUnavailableWithTheirSentence) {
  const std::string unrunnable = "임베딩 모델을 실행하지 못했습니다. 키워드 검색은 그대로 사용할 수 있습니다.";
  testing::TempDir empty;
  auto missing = OnnxEmbedder::load_with(empty.path(), testing::tiny_embedder_spec());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, code::semantic_unavailable);
  EXPECT_EQ(missing.error().message, "의미 검색 모델이 설치되어 있지 않습니다.");

  struct Case {
    const char* what;
    std::string model;  // file name under the fixtures, or bytes
    std::string tokenizer;
  };
  const Case cases[] = {
      {"a judge in the embedder's place", "judge.onnx", "tokenizer.json"},
      {"a model file that is no model", "", "tokenizer.json"},
      {"a tokenizer file that is no tokenizer", "embedder.onnx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::path folder = model::model_folder(dir.path(), model::embedder_spec().record);
    fs::create_directories(folder);
    auto put = [&](const std::string& fixture, const fs::path& to) {
      if (fixture.empty())
        dir.write(fs::relative(to, dir.path()).string(), "{\"not\": \"what it should be\"}");
      else
        fs::copy_file(testing::model_fixtures() / fixture, to);
    };
    put(c.model, folder / "model.onnx");
    put(c.tokenizer, folder / "tokenizer.json");
    model::EmbedderSpec spec = model::embedder_spec();
    spec.record.files = {{"model.onnx", "", "", fs::file_size(folder / "model.onnx")},
                         {"tokenizer.json", "", "", fs::file_size(folder / "tokenizer.json")}};
    auto loaded = OnnxEmbedder::load_with(dir.path(), spec);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, code::semantic_unavailable);
    EXPECT_EQ(loaded.error().message, unrunnable);
  }
}

TEST(OnnxEmbedder, EmbedsUnitVectorsInOrderIndependentOfBatching) {
  Installed m;
  OnnxEmbedder e = m.load();
  EXPECT_TRUE(e.embed({}, true)->empty());
  EXPECT_TRUE(e.embed({}, false)->empty());
  EXPECT_EQ(e.runs(), 0u);

  std::vector<std::string> texts{"색인은 노트가 바뀔 때마다 다시 만들어진다.", "점심", "The library closes at nine.",
                                 ""};
  auto together = e.embed(texts, false);
  ASSERT_TRUE(together.has_value());
  ASSERT_EQ(together->size(), texts.size());
  EXPECT_EQ(e.runs(), 1u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_NEAR(dot((*together)[i], (*together)[i]), 1.0f, 1e-5);
    // Alone the text has no padding at all: the padded batch must agree.
    auto alone = e.embed({texts[i]}, false);
    expect_near((*together)[i], alone->front());
  }

  auto query = e.embed({"색인 갱신"}, true);
  auto passage = e.embed({"색인 갱신"}, false);
  EXPECT_LT(dot(query->front(), passage->front()), 0.9999f);

  // Texts that share pieces land nearer than texts that do not.
  auto near = e.embed({"색인 갱신 정책", "색인 갱신 규칙", "점심으로 된장찌개를 먹었다"}, false);
  EXPECT_GT(dot((*near)[0], (*near)[1]), dot((*near)[0], (*near)[2]));

  std::size_t before = e.runs();
  ASSERT_TRUE(e.embed(std::vector<std::string>(17, "짧은 노트"), false).has_value());
  EXPECT_EQ(e.runs() - before, 2u);
}

TEST(OnnxEmbedder, LongTextsAreTheNormalisedSumOfTheirWindows) {
  Installed m;
  OnnxEmbedder e = m.load();
  auto tokenizer = *Tokenizer::load(testing::model_fixtures() / "tokenizer.json");

  // Grow a text until "passage: " + text needs exactly 512 tokens, then one more.
  std::string text;
  while (tokenizer.ids("passage: " + text + "가").size() + 2 <= 512) text += "가";
  ASSERT_EQ(tokenizer.ids("passage: " + text).size() + 2, 512u);
  auto exact = tokenizer.windows("passage: " + text, 512);
  ASSERT_EQ(exact->size(), 1u);
  expect_near(e.embed({text}, false)->front(), window_vector(exact->front()));

  std::string longer = text + " 노트";
  auto windows = *tokenizer.windows("passage: " + longer, 512);
  ASSERT_EQ(windows.size(), 2u);
  Vector a = window_vector(windows[0]), b = window_vector(windows[1]);
  Vector expected(384);
  for (std::size_t d = 0; d < 384; ++d) expected[d] = a[d] + b[d];
  float norm = std::sqrt(dot(expected, expected));
  for (float& x : expected) x /= norm;

  auto got = e.embed({"짧은 글", longer, "또 다른 짧은 글"}, false);
  ASSERT_EQ(got->size(), 3u);
  expect_near((*got)[1], expected);
  expect_near((*got)[0], e.embed({"짧은 글"}, false)->front());
}

}  // namespace
}  // namespace knowledge_core::embedding
