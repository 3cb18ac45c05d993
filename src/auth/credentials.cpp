#include "auth/credentials.h"

#include "app/not_available.h"

namespace dravonik::auth {

Result<> ClearCredentials() { return Failf("the credentials store {}", kNotAvailable); }

}  // namespace dravonik::auth
