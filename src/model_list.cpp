#include "model_list.h"

std::vector<std::string> offered_models(std::string_view, std::time_t, std::size_t) {
  return {};
}
