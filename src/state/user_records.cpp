#include "state/user_records.h"

namespace tovik::state {

AuthUser to_auth_user(const CurrentUser& user) {
  return AuthUser{user.user_id, user.email, user.name, user.avatar, user.is_new};
}

}  // namespace tovik::state
