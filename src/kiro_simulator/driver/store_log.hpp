// One log line when a run-long store is created and one when it is
// released, so that a run's log shows every store's lifecycle: each store
// appears once as created and, at the end of the run, once as released.
#pragma once

#include <iostream>
#include <string_view>

namespace vrt::driver {

inline void store_created(std::string_view name) { std::cout << " STORE CREATED: " << name << '\n'; }
inline void store_released(std::string_view name) { std::cout << " STORE RELEASED: " << name << '\n'; }

}  // namespace vrt::driver
