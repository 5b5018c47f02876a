// Services that the solver calls but that this build does not have yet. Each
// one stops the run with a message naming what is missing, so that no call
// returns results that were never computed. At present there are none.
#pragma once
