// Whether velbo's event loop runs and takes new work. The run function sets
// it when the loop starts and clears it on a stop request; listeners read it
// before taking a connection. Kept here, below the relays, so they need not
// know the run function.
#pragma once

bool loop_is_running();
void set_loop_running(bool running);
