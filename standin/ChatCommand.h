// The engine's reply to one chat request from the command line, for people checking a model
// and for tests that compare it with what the app shows:
//   ai00_server --chat MODEL [--state STATE] [--seed N] [--vocab VOCAB] [--quant none|int8|nf4]
// reads the app's chat request (JSON) on stdin and writes the reply's text to stdout, as the
// server would stream it for the same request, state and seed.
#pragma once

// Whether the first argument is --chat.
bool IsChatCommand(int argc, char* argv[]);
// Runs it: 0 when done, 2 after one line on stderr for a bad file, argument or request.
int RunChatCommand(int argc, char* argv[]);
