# Sourced by tests/fuzz/run_fuzz.sh: the replay test's seeds, one file each.
max_len=16384
malloc_mb=512
make_seeds() {
  local tool="$build/fuzz/requests/write_seeds"
  printf '#include <fstream>\n#include "%s"\nint main(int, char** argv) {\n  int n = 0;\n  for (const auto& s : request_seeds())\n    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << s;\n}\n' \
    "$src/tests/fuzz/requests/seeds.h" > "$tool.cpp"
  clang++ -std=c++20 -o "$tool" "$tool.cpp"
  "$tool" "$1"
}
