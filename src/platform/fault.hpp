#pragma once

namespace vorn::platform {

// From here on a fault that nothing catches is reported on standard error
// and ends the process with exit status 2.
void report_uncaught_faults() noexcept;

}  // namespace vorn::platform
