// Stand-ins for the services of other modules that this build lacks; each
// stops the run. A module that provides one of them replaces its stand-in
// here. At present every service the solver calls is built.
#include "solver/pending_services.hpp"
