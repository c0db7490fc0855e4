#pragma once
// The program run as the child process ("-c") for a test: a copy of the
// executable in a scratch directory of its own (the program takes relative
// log paths from its own directory, so a configuration with
// "File = ./vidaro.log" logs there), with named events no other test shares.
#include <chrono>
#include <string>

#include "platform/Process.h"
#include "support/TempDir.h"

namespace zuvt::test
{
// A whole file's bytes; empty when it cannot be read.
std::string slurpFile(const std::string& path);

class ProgramChild
{
 public:
   // Writes `configText` as vidaro.conf and starts the program on it;
   // started() tells whether that worked.
   explicit ProgramChild(const std::string& configText);
   ~ProgramChild();
   ProgramChild(const ProgramChild&) = delete;
   ProgramChild& operator=(const ProgramChild&) = delete;

   bool started() const { return process_.valid(); }
   // What the program logged to ./vidaro.log so far.
   std::string log() const;
   bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
   // Waits for the program to end by itself.
   platform::Process::Wait waitFor(std::chrono::milliseconds timeout);
   const TempDir& dir() const { return dir_; }

 private:
   TempDir dir_;
   std::string eventScope_;
   platform::Process process_;
};
}
