# Sourced by format.sh and lint.sh: the files the C++ formatter covers, and
# how many formatters run at once.

# The tracked C++ sources and headers of src/, tests/ and bench/, relative to
# the root of the tree and NUL-separated.
cpp_sources() {
  git -C "$1" ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h'
}

lint_jobs() {
  echo "${QUILLMARROW_JOBS:-$(nproc)}"
}
