// vrt_scene SCENE: solves the scene and prints tau mu phi I Q U V (pi*X/F0)
// at every report level, view cosine and azimuth, then the run time.
#include <iostream>

#include "fatal.hpp"
#include "scene.hpp"

int main(int argc, char** argv) {
  return vrt::guarded_main([&]() {
    if (argc != 2) vrt::fatal_stop("USAGE: vrt_scene SCENE_FILE");
    const vrt::scene::Scene s = vrt::scene::read_scene(argv[1]);
    const vrt::scene::Field f = vrt::scene::solve(s);
    vrt::scene::print_field(std::cout, f);
    return 0;
  });
}
