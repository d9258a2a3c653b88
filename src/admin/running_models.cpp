/*
 * Settles on a model name: a given name wins at once, and only its absence costs a client call.
 */
#include "admin/running_models.h"

#include <utility>

namespace zorvi::admin {

platform::ClientResult<std::string> choose_running_model(std::optional<std::string> named,
                                                         const platform::HttpClient& client) {
  if (named) return std::move(*named);
  return client.default_model();
}

}  // namespace zorvi::admin
