#include "platform/system.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace vorn::platform {

namespace {

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int wide_length = static_cast<int>(wide.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, text.data(), length, nullptr, nullptr);
    return text;
}

// The system's message for `code` in `language`, without its closing line
// break; empty when the system has none in that language.
std::string system_message(DWORD code, DWORD language) {
    wchar_t* message = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring_view text(message, message != nullptr ? length : 0);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
    std::string reason = utf8(text);
    ::LocalFree(message);
    return reason;
}

}  // namespace

// A missing standard handle stays missing: handles opened later never take
// its place, and write_stream then writes nothing.
void open_closed_standard_streams() noexcept {}

std::string os_reason(int code) {
    const auto id = static_cast<DWORD>(code);
    std::string reason = system_message(id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // Language 0 lets the system search its own languages, the default one among them.
    if (reason.empty()) reason = system_message(id, 0);
    if (reason.empty()) reason = "winapi error #" + std::to_string(id);
    return reason;
}

void write_stream(Stream stream, std::string_view bytes) noexcept {
    // WriteFile passes the bytes on unaltered, as a binary-mode stream would:
    // the C runtime's text mode would put a carriage return before each line feed.
    const HANDLE handle = ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void exit_now(int status) noexcept { ::ExitProcess(static_cast<UINT>(status)); }

std::tm utc_time(std::time_t when) noexcept {
    std::tm parts{};
    ::gmtime_s(&parts, &when);
    return parts;
}

std::tm local_time(std::time_t when) noexcept {
    std::tm parts{};
    ::localtime_s(&parts, &when);
    return parts;
}

unsigned usable_processors() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::string call_trace(std::size_t limit) {
    void* frames[62];
    const USHORT depth = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    std::string trace;
    for (USHORT i = 0; i < depth; ++i) {
        // Module and offset, which a symbolizer turns into a function and a line.
        HMODULE module = nullptr;
        char module_path[MAX_PATH];
        char line[MAX_PATH + 32];
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(frames[i]), &module) &&
            ::GetModuleFileNameA(module, module_path, sizeof module_path) != 0) {
            std::string_view name(module_path);
            name.remove_prefix(name.find_last_of("\\/") + 1);
            std::snprintf(line, sizeof line, "%.*s+0x%llx\n", static_cast<int>(name.size()), name.data(),
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                          reinterpret_cast<std::uintptr_t>(module)));
        } else {
            std::snprintf(line, sizeof line, "0x%llx\n",
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
        }
        trace += line;
    }
    if (trace.size() > limit) trace.resize(limit);
    return trace;
}

void remove_path(const std::string& path) noexcept {
    if (::DeleteFileA(path.c_str())) return;
    if (::RemoveDirectoryA(path.c_str())) return;
    // Windows refuses to delete a file marked read-only: clear the mark and try once more.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return;
    }
    if (::SetFileAttributesA(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) ::DeleteFileA(path.c_str());
}

// Windows sets no per-process limit on socket handles that a program could
// raise; the C runtime's limit on its own streams concerns nothing used here.
void raise_descriptor_limit() noexcept {}

// A write to a broken pipe fails with an error code there.
void survive_broken_pipes() noexcept {}

}  // namespace vorn::platform
