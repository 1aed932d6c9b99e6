#include "agent/update/update.hpp"

#include "agent/settings.hpp"

namespace tvx {

UpdateOutcome maybeUpdate(bool /*forced*/) {
  if (!env("TVX_NO_UPDATE").empty()) return {};
  return {false, Error{"обновление не поддерживается этой сборкой"}};
}

void restartAfterUpdate() {}

}  // namespace tvx
