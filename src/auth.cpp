#include "auth.h"

namespace cv {

namespace {
Status check_credential(const Json&) { return Status(); }
}  // namespace

const BodyType kCredentialBody{"struct Credential", &check_credential};

Result<SessionUser> authenticate(const AppState&, const http::Request&) {
  return Error(err_unauthorized());
}
Result<SessionUser> require_owner(const AppState&, const http::Request&) {
  return Error(err_unauthorized());
}
Result<std::string> create_session(Db&, const std::string&) { return Error("not yet available"); }
Result<std::string> hash_password(const std::string&) { return Error("not yet available"); }
bool verify_password_blocking(const std::string&, const std::string&) { return false; }

Task<std::optional<http::Response>> post_login(RequestContext&) {
  co_return api_error_response(err_unauthorized());
}
Task<std::optional<http::Response>> post_account(RequestContext&) {
  co_return api_error_response(err_unauthorized());
}
Task<std::optional<http::Response>> post_logout(RequestContext&) {
  co_return http::json_response(200, "{}");
}
Task<std::optional<http::Response>> post_invite(RequestContext&) {
  co_return api_error_response(err_unauthorized());
}
Task<std::optional<http::Response>> get_members(RequestContext&) {
  co_return api_error_response(err_unauthorized());
}

}  // namespace cv
