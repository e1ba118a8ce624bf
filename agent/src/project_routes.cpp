/*
 * Maps the project endpoints onto ProjectContainers calls and turns each outcome into a reply. The
 * handlers share one containers object and keep no state of their own. Create parses the request
 * body first, while the others take the id from the path. Failures are returned as errors, and the
 * server derives the HTTP status from their code.
 */
#include "project_routes.h"

namespace cv::agent {

namespace {

using http::bhttp::verb;

Json ok_body() { return Json::object({{"ok", true}}); }

// An error passes through with its code intact, so the server can still choose the status from it;
// success becomes the fixed ok body with status 200.
HandlerResult ok_or(Status status) {
  if (!status.ok()) return std::move(status).error();
  return std::optional<http::Response>(json_reply(ok_body()));
}

}  // namespace

std::vector<AgentRoute> project_routes(ProjectContainers& containers) {
  // Each lambda copies this pointer, so the handlers stay usable after this function returns, for
  // as long as the containers object lives.
  ProjectContainers* c = &containers;
  std::vector<AgentRoute> routes;

  // Each handler is a coroutine whose capture stays in the closure, so the stored AgentHandler
  // must stay alive until its task ends.
  routes.push_back({verb::post, "/projects", [c](AgentRequest& req) -> Task<HandlerResult> {
                      // A body that does not fit gives the validator's message (500);
                      // a bad id is refused with 400 before anything is touched.
                      auto parsed = parse_create_project_request(req.body);
                      if (!parsed.ok()) co_return std::move(parsed).error();
                      auto created = co_await c->create_project(std::move(parsed).value());
                      if (!created.ok()) co_return std::move(created).error();
                      co_return std::optional<http::Response>(
                          json_reply(Json::object({{"containerId", *created}}), 201));
                    }});
  routes.push_back({verb::post, "/projects/{id}/start", [c](AgentRequest& req) -> Task<HandlerResult> {
                      // The id is copied first, so moving it into the call leaves the request's
                      // params intact.
                      std::string id = req.params.at("id");
                      Status done = co_await c->start_project(std::move(id));
                      co_return ok_or(std::move(done));
                    }});
  routes.push_back({verb::post, "/projects/{id}/stop", [c](AgentRequest& req) -> Task<HandlerResult> {
                      std::string id = req.params.at("id");
                      Status done = co_await c->stop_project(std::move(id));
                      co_return ok_or(std::move(done));
                    }});
  routes.push_back({verb::post, "/projects/{id}/restart", [c](AgentRequest& req) -> Task<HandlerResult> {
                      std::string id = req.params.at("id");
                      Status done = co_await c->restart_project(std::move(id));
                      co_return ok_or(std::move(done));
                    }});
  routes.push_back({verb::get, "/projects/{id}/state", [c](AgentRequest& req) -> Task<HandlerResult> {
                      std::string id = req.params.at("id");
                      auto state = co_await c->get_state(std::move(id));
                      if (!state.ok()) co_return std::move(state).error();
                      co_return std::optional<http::Response>(json_reply(state->to_json()));
                    }});
  routes.push_back({verb::delete_, "/projects/{id}", [c](AgentRequest& req) -> Task<HandlerResult> {
                      std::string id = req.params.at("id");
                      Status done = co_await c->destroy_project(std::move(id));
                      co_return ok_or(std::move(done));
                    }});
  return routes;
}

}  // namespace cv::agent
