// The program of the layer links (CMakeLists.txt): it calls nothing; its link
// pulls in every object of one library, with only the libraries below it to
// resolve their references.
int main() { return 0; }
