// Tests of choosing another model: which answers pick a listed model, and the message when the
// player chooses none.
#include "model_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "base_url.h"

namespace {

struct PickCase {
  const char* answer;
  std::size_t count;
  std::size_t picked;
};

TEST(ModelChoice, AnswersThatPickAListedModel) {
  const PickCase cases[] = {
      {"1", 3, 1},
      {"3", 3, 3},
      {"4", 3, 0},
      {"0", 3, 0},
      {"01", 3, 1},
      {"10", 10, 10},
      {"11", 10, 0},
      {"２", 3, 2},  // full width, as a Japanese input method types it
      {"１０", 10, 10},
      {"1２", 12, 12},
      {"", 3, 0},
      {"1a", 3, 0},
      {"-1", 3, 0},
      {"+1", 3, 0},
      {"1.", 3, 0},
      {"一", 3, 0},
      {"\xEF\xBC", 3, 0},  // a full-width digit cut short
      {"99999999999999999999999999", 3, 0},
      {"1", 0, 0},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(picked_number(c.answer, c.count), c.picked);
  }
}

const ModelRole GRADING = {"採点するモデル", "KLEVARIN_GRADING_MODEL", "gpt-3.5-turbo",
                           "採点しています"};
const std::string KEY = "sk-proj-Abc123_def-456";

// A client of this base URL for a player whose home is /home/u.
ChatClient client_at(const char* base_url) {
  return {KEY, {"/home/u/.config/myapp", "/home/u/.config/myapp/.env", read_base_url(base_url)}};
}

TEST(RefusedModelMessage, SaysWhatToWriteWhereInShortLines) {
  EXPECT_EQ(model_refused_message(client_at(DEFAULT_BASE_URL), GRADING, "x-" + KEY + "\n\x1b",
                                  "gpt-4o", "Gone."),
            "採点するモデル「x-*** \uFFFD」は、OpenAIで使えませんでした（提供が終了したか、この"
            "APIキーには利用が許可されていない可能性があります）。\n"
            "使うモデルは KLEVARIN_GRADING_MODEL の設定で変えられます。\n"
            "設定ファイル /home/u/.config/myapp/.env に、次のような行を書き加えてください（その行が"
            "すでにあれば書き換えてください）。\n"
            "KLEVARIN_GRADING_MODEL=gpt-4o\n"
            "環境変数 KLEVARIN_GRADING_MODEL が設定されている場合は、そちらが優先されます。\n"
            "書き加えてから、klevarin をもう一度起動してください。\n"
            "詳細: Gone.");
}

TEST(RefusedModelMessage, WithoutAnOfferedModelTheLineSaysModelName) {
  std::string message =
      model_refused_message(client_at("http://localhost:11434/v1"), GRADING, "llama3", "", "");
  EXPECT_TRUE(
      message.starts_with("採点するモデル「llama3」は、接続先のサービス（localhost:11434）"
                          "で使えませんでした"));
  EXPECT_NE(message.find("\nKLEVARIN_GRADING_MODEL=モデル名\n"), std::string::npos);
  EXPECT_TRUE(message.ends_with("書き加えてから、klevarin をもう一度起動してください。"));
}

TEST(RefusedModelMessage, TheReasonFitsTheService) {
  const std::string ELSEWHERE =
      "（提供が終了したか、このAPIキーには利用が許可されていない可能性があります）。\n";
  const std::string HERE =
      "（そのサーバーにダウンロードされていないか、読み込まれていない可能性があります）。\n";
  const struct {
    const char* base_url;
    const char* name;
    std::string head;
    bool is_not_chat = false;
  } cases[] = {
      {"https://api.groq.com/openai/v1", "gemma2-9b-it",
       "「gemma2-9b-it」は、接続先のサービス（api.groq.com）で使えませんでした" + ELSEWHERE},
      {"http://localhost:11434/v1", "llama3.2",
       "「llama3.2」は、接続先のサービス（localhost:11434）で使えませんでした" + HERE +
           "Ollama なら、ollama pull llama3.2 でダウンロードできます。\n使うモデルは"},
      // The defaults are no Ollama models: nothing to pull.
      {"http://127.0.0.1:8080/v1", "gpt-3.5-turbo",
       "「gpt-3.5-turbo」は、接続先のサービス（127.0.0.1:8080）で使えませんでした" + HERE +
           "使うモデルは"},
      {"https://openrouter.ai/api/v1", "deepseek/deepseek-r1:free",
       "「deepseek/deepseek-r1:free」は、接続先のサービス（openrouter.ai）で使えませんでした（無料"
       "のモデルを使えるかは、OpenRouter のアカウントのプライバシー設定で決まります）。\n"},
      {"https://openrouter.ai/api/v1", "openai/gpt-4",
       "「openai/gpt-4」は、接続先のサービス（openrouter.ai）で使えませんでした" + ELSEWHERE},
      // Azure OpenAI takes deployments by the names the player gave them: the line to copy
      // asks for one.
      {"https://res.openai.azure.com/openai/v1", "gpt-4",
       "「gpt-4」は、接続先のサービス（res.openai.azure.com）で使えませんでした（その名前のデプ"
       "ロイがない可能性があります）。\n使うモデルは KLEVARIN_GRADING_MODEL の設定で変えられます。"
       "\n設定ファイル /home/u/.config/myapp/.env に、次のような行を書き加えてください（その行が"
       "すでにあれば書き換えてください）。\nKLEVARIN_GRADING_MODEL=デプロイ名\n"},
      // A model that cannot chat is no use wherever it is, and nothing to pull.
      {"http://localhost:11434/v1", "all-minilm:latest",
       "「all-minilm:latest」は、接続先のサービス（localhost:11434）で使えませんでした（会話には"
       "使えない種類のモデルです）。\n使うモデルは",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    const std::string message =
        model_refused_message(client_at(c.base_url), GRADING, c.name, "", "", c.is_not_chat);
    EXPECT_TRUE(message.starts_with("採点するモデル" + c.head)) << message;
  }
}

}  // namespace
