#pragma once

#include <QString>

// One line of the server's log: on stderr, and appended to the file that AI00_LOG_FILE names
// when it is set (the app starts the server with stderr thrown away, so a person or a test
// that wants the log of that server names a file). Safe from any thread.
void ServerLogLine(const QString& text);
