/*
 * Turns a trace file into calls that tests can inspect, lists the error texts a failing run may
 * print, and formats failures; the three functions share no state and can be called in any order.
 */
#include "promise.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include "support.h"

std::vector<Call> read_trace(const std::string& path) {
  std::vector<Call> calls;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return calls;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string counter, word;
    Call call;
    words >> counter >> call.name;
    // Words are told apart by their form, not their place, so optional ones may be absent: "4 open
    // book.txt 65 mode=384" gives detail book.txt, number 65 and mode 384, read as decimal.
    while (words >> word) {
      if (word == "FAULT")
        call.faulted = true;
      else if (word.rfind("mode=", 0) == 0)
        call.mode = std::stol(word.substr(5));
      else if (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-')
        call.number = std::stol(word);
      else
        call.detail = word;
    }
    calls.push_back(call);
  }
  return calls;
}

// For {"in.txt", "-b"} this gives six messages, two fixed and four for in.txt, or seven with
// `changed`.
std::vector<std::string> promised_messages(const std::vector<std::string>& args, bool changed) {
  std::vector<std::string> messages = {"ran out of memory.", "couldn't write standard output."};
  for (const std::string& arg : args) {
    if (arg[0] == '-') continue;
    for (const char* form :
         {"couldn't open %s for r.", "couldn't open %s for w.", "couldn't read %s.",
          "couldn't write %s.", "%s changed during the run."}) {
      std::string message = form;
      // Tested before the name goes in, so a file name containing "changed" cannot drop a message.
      if (!changed && message.find("changed") != std::string::npos) continue;
      messages.push_back(message.replace(message.find("%s"), 2, arg));
    }
  }
  return messages;
}

std::string broken_report(const std::vector<std::string>& broken, int runs) {
  std::string report =
      std::to_string(broken.size()) + " of " + std::to_string(runs) + " runs broke the promise:\n";
  for (const std::string& b : broken) report += b + "\n";
  return report;
}
