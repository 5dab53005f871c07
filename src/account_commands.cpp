// The page commands of this module. Kept apart from the client so that programs using only the
// client do not pull in the router.
#include "shell/router.hpp"
#include "src/account.hpp"

namespace quorvane::account {

std::vector<shell::Command> commands() {
  return {
      shell::sync_command("account_signed_in", {}, [](shell::Invocation&) -> Result<json> { return json(signed_in()); }),
  };
}

}  // namespace quorvane::account
