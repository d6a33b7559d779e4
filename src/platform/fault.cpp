/*
 * Installs a terminate handler that names the exception in flight, if any, adds a call trace,
 * writes both to standard error and exits with status 2.
 */
#include "platform/fault.hpp"

#include <exception>
#include <string>

#include "platform/system.hpp"

namespace vorn::platform {

namespace {

constexpr std::size_t fault_trace_limit = 65'536;

[[noreturn]] void report_and_exit() noexcept {
    std::string report = "fatal error: ";
    try {
        // Rethrowing is how the exception's text is reached; with none in flight, terminate was
        // called directly.
        if (const auto fault = std::current_exception()) std::rethrow_exception(fault);
        report += "terminated";
    } catch (const std::exception& fault) {
        report += fault.what();
    } catch (...) {
        report += "unknown fault";
    }
    report += "\n\n";
    report += call_trace(fault_trace_limit);
    write_stream(Stream::error, report);
    exit_now(2);
}

}  // namespace

void report_uncaught_faults() noexcept { std::set_terminate(report_and_exit); }

}  // namespace vorn::platform
