#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// What the GUI programs of the end-to-end tests share: a second thread reads commands from standard input, one JSON
// object a line, and answers each with one JSON line on standard output, while the main thread runs the windows.
namespace dravonik::test {

// Prints `message` as one JSON line on standard output; from any thread.
void Answer(const nlohmann::json& message);

// Reads commands until the end of standard input and answers each with what `run` gives for it (a line that is not
// JSON with an error).
void Drive(const std::function<nlohmann::json(const nlohmann::json&)>& run);

// Asks `query` until its answer holds no "error" or the time is up; the last answer.
nlohmann::json WaitForAnswer(const std::function<nlohmann::json()>& query, double timeoutSeconds);

// The toolkit's set-up, on the thread that will show the windows, before the driving thread starts.
void PrepareToolkit();
// After the windows have gone and the driving thread has ended: takes down what PrepareToolkit made.
void FinishToolkit();

// Points the per-user and machine-wide data folders of this process (APPDATA, ProgramData) at FOLDER/user and
// FOLDER/machine.
void UseDataFolder(const std::string& folder);

}  // namespace dravonik::test
