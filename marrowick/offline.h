// Full (offline) mode: almost all available memory per pass, with one or
// more worker threads.
#pragma once

void run_full();
