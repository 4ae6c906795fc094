# Sourced by the tests on the real shaped link. Each such script runs twice:
# outside it makes its inputs, then runs itself again inside the link's
# namespaces as `SCRIPT --inside LOOP DIR` and exits with that run's status,
# 77 (a skip) when network namespaces cannot be made here.
#   run_inside_shaped_link <quelto_loop> <dir> <scripts/shaped-link> [its options...]
run_inside_shaped_link() {
  local loop=$1 dir=$2 shaped=$3
  shift 3
  "$shaped" "$@" -- "$0" --inside "$loop" "$dir"
  local status=$?
  [ $status -eq 77 ] && echo "skipped: network namespaces cannot be made here"
  exit $status
}
