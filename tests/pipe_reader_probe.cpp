// Windows only. Starts trawler.exe with its results going into a pipe, reads
// a little of them and closes its end, as `trawler ... -o - | more` does when
// the user quits more, then says how the run ended: its status and what it
// wrote on standard error. A shell redirection cannot do this under Wine.
//
//   pipe_reader_probe [--no-input] TRAWLER.EXE ARGUMENT...
//
// trawler's input is NUL, or with --no-input no handle at all, as for a
// program started by a service or a window rather than from a console.
// Exits 0 when the run stopped quietly (status 141, standard error empty),
// 1 when it did not, 2 when the probe itself failed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD kQuietStatus = 141;  // the status a broken pipe gives, as on Linux

// One argument of a command line as the C runtime parses it back: quoted,
// with its quotes and the backslashes before them escaped.
void appendQuoted(std::string& line, const std::string& argument) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

int fail(const char* what) {
    std::fprintf(stderr, "pipe_reader_probe: %s: error %lu\n", what, ::GetLastError());
    return 2;
}

// A pipe whose write end the child inherits.
bool makePipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &inherit, 4096)) return false;
    return ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool noInput = argc > 1 && std::string(argv[1]) == "--no-input";
    const int first = noInput ? 2 : 1;
    if (argc < first + 2) {
        std::fputs("usage: pipe_reader_probe [--no-input] TRAWLER.EXE ARGUMENT...\n", stderr);
        return 2;
    }
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (i > first) line += ' ';
        appendQuoted(line, argv[i]);
    }
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return fail("CreatePipe");

    // Input from NUL, as a pipeline's trawler reads none.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE input = noInput ? nullptr
                           : ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inherit, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return fail("CreateFile NUL");

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &child)) {
        return fail("CreateProcess");
    }
    if (input != nullptr) ::CloseHandle(input);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);

    // A little of the results, then the reader leaves.
    char buffer[4096];
    DWORD got = 0;
    std::size_t read = 0;
    while (read < 1024 && ::ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        read += got;
    }
    ::CloseHandle(outRead);

    std::string errors;
    while (::ReadFile(errRead, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        errors.append(buffer, got);
    }
    ::CloseHandle(errRead);
    // Standard error's end came when the child closed it, on exit; a child
    // still running then is waited for a while, never for ever.
    if (::WaitForSingleObject(child.hProcess, 300'000) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.hProcess, 3);
        std::fputs("pipe_reader_probe: trawler did not end after its reader left\n", stderr);
        return 1;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);

    std::printf("read %zu bytes; status %lu; standard error: %s\n", read, status,
                errors.empty() ? "empty" : errors.c_str());
    if (read == 0) {
        std::fputs("pipe_reader_probe: no results arrived before the reader left\n", stderr);
        return 2;
    }
    return status == kQuietStatus && errors.empty() ? 0 : 1;
}
