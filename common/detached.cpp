#include "common/detached.h"

#include <cstdio>
#include <new>
#include <stdexcept>

namespace cv {

asio::any_io_executor pool_executor(const asio::any_io_executor& ex) {
  // The strands the project makes wrap either the io_context's own executor or an
  // any_io_executor holding one (possibly a strand again).
  if (const auto* s = ex.target<Strand>()) return pool_executor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

Strand new_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(pool_executor(ex));
}

std::string describe_exception(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void spawn_on(Strand strand, Task<void> task, TaskEnd on_end) {
  asio::co_spawn(std::move(strand), std::move(task),
                 [on_end = std::move(on_end)](std::exception_ptr error) {
                   if (on_end) {
                     // The end handler must not throw out of the executor either.
                     try {
                       on_end(error);
                     } catch (...) {
                       std::fprintf(stderr, "a task's end handler failed: %s\n",
                                    describe_exception(std::current_exception()).c_str());
                     }
                     return;
                   }
                   if (error)
                     std::fprintf(stderr, "a background task failed: %s\n",
                                  describe_exception(error).c_str());
                 });
}

}  // namespace cv
