// Fuzz target: the model list (offered_models in model_list.h).
//
// Input: a model-list reply body, any bytes. Properties: at most MAX_OFFERED_MODELS ids, each
// shown as it is (safe to show) and none plainly a model that cannot chat; when one is a gpt-
// model all are; nothing is thrown but std::bad_alloc.
#include <new>

#include "fuzz_support.h"
#include "model_list.h"

namespace {

// 2026-12-15 00:00 UTC: shutdown dates in the seeds fall on either side of it.
const std::time_t NOW = 1797292800;

std::vector<std::string> models_or_fail(std::string_view body) {
  try {
    return offered_models(body, NOW);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fuzz_fail_for_exception("reading a model list");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    std::vector<std::string> models = models_or_fail(body);
    if (models.size() > MAX_OFFERED_MODELS) {
      fuzz_fail("more models than the limit", std::to_string(models.size()));
    }
    bool any_gpt = false;
    bool all_gpt = true;
    for (const std::string& id : models) {
      check_displayable(id, "a model id");
      if (!is_shown_as_is(id) || is_plainly_not_chat_model(id)) {
        fuzz_fail("a model id that cannot be offered", escaped(id));
      }
      any_gpt = any_gpt || id.starts_with("gpt-");
      all_gpt = all_gpt && id.starts_with("gpt-");
    }
    if (any_gpt && !all_gpt) {
      fuzz_fail("gpt- models are listed beside others", escaped(body));
    }
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
