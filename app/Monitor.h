#pragma once
// The monitor's tools: running the installation's batch files, waiting for a
// process with a bound, and the check of an update URL from the PBX.
//
// The batch files are shell scripts that keep their historical names; they
// are run with /bin/sh from the application directory, their arguments passed
// as separate argv entries, never through a shell command line.
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace zuvt
{
// The two download servers an update may come from. An update URL must begin
// with "https://", one of these names and "/downloads/".
inline constexpr const char* kMainDownloadHost = "download.vidaro.net";
inline constexpr const char* kGlobalDownloadHost = "global-download.vidaro.net";

inline constexpr const char* kRestartBatch = "sbcrestart.bat";
inline constexpr const char* kUpdateBatch = "sbcupdate.bat";

// Runs `directory`/`batch` with /bin/sh in `directory`, with `argument` (may
// be null) as its one argument. An invalid process on failure, with the
// errno in `error`.
platform::Process StartBatch(const std::string& directory, const char* batch, const char* argument,
                             int& error);

// Waits at most `milliseconds` for the process. When it has not ended (or
// the wait failed), logs `timeoutMessage`, kills it and returns false. The
// process is reaped and `process` left invalid in every case.
bool WaitProcessExit(platform::Process& process, unsigned milliseconds, const char* timeoutMessage);

// True when `url` begins with one of the two allowed prefixes (compared over
// the prefix's whole length) and holds none of the characters a command
// interpreter could act on: & | ; $ > < ` \ ! ' ( ) " blank and tab.
bool IsValidUpdateUrl(std::string_view url);
}
