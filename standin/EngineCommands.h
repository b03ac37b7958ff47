// The engine's command-line face on the server binary, for people checking a model and for
// tests:
//   ai00_server --eval MODEL [--state STATE] [--quant none|int8|nf4] --tokens ID,ID,... --logits OUT
//   ai00_server --tokenize VOCAB   (UTF-8 text on stdin, the ids on stdout)
//   ai00_server --chat MODEL [--state STATE] [--seed N] [--vocab VOCAB] [--quant none|int8|nf4]
//     (the app's chat request on stdin; the reply the server would stream for it, with the same
//     state and seed, on stdout)
#pragma once

// Whether the command line asks for one of these commands (its first argument names one).
bool IsEngineCommand(int argc, char* argv[]);
// Runs it: 0 when done, 2 after one line on stderr for a bad file or argument.
int RunEngineCommand(int argc, char* argv[]);
