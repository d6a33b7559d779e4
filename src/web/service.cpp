/*
 * start configures the server and writes the optional banner and address lines while holding
 * start_lock_, then serves with the lock released; serve answers every request with 404.
 */
#include "web/service.hpp"

#include "platform/system.hpp"
#include "web/not_found.hpp"

namespace vorn::web {

platform::Error Service::start(http::Server& server) {
    {
        std::lock_guard lock(start_lock_);
        server.set_handler(*this);
        server.set_diagnostic_log(log_);
        if (banner_shown_) platform::write_stream(platform::Stream::output, "vorn: an HTTP service with no routes\n");
        if (address_shown_) {
            platform::write_stream(platform::Stream::output, "http server started on " + listener_->address() + "\n");
        }
    }
    return server.serve(*listener_);
}

void Service::serve(const http::Request& request, http::Answer& answer) {
    // No route matches: the not-found error goes to the error handler.
    answer.set_status(404);
    // A HEAD answer gets the status only, with no content type and no body.
    if (request.method == "HEAD") return;
    if (!answer.has_field("Content-Type")) answer.set_field("Content-Type", "application/json");
    answer.set_body(wants_indented_body(request.query()) ? not_found_body_indented : not_found_body);
}

}  // namespace vorn::web
