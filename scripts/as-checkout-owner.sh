# Sourced by the scripts that install, build and test, before anything else:
# started through sudo by the account that owns this checkout
# (`sudo ./scripts/test.sh`), they go on as that account, so that ./build,
# ui/node_modules and the caches under its HOME stay its own. Only the
# package install asks for root, through sudo (scripts/setup.sh).
#
#   as_checkout_owner CHECKOUT SCRIPT [ARGUMENT...]
as_checkout_owner() {
  local checkout=$1
  shift
  [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && -n ${SUDO_UID:-} && $SUDO_UID != 0 ]] || return 0
  [[ $(stat -c %u "$checkout") == "$SUDO_UID" ]] || return 0
  # What an earlier run as root left in the checkout is given back.
  find "$checkout" -xdev -uid 0 -exec chown -h "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" {} +
  echo "$(basename "$1"): going on as $SUDO_USER, who owns $checkout (only the package install uses sudo)" >&2
  exec runuser -u "$SUDO_USER" -- "$@"
}
