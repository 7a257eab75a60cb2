#!/bin/sh
# The udev rules the build installs and the ones `vantrel doctor
# --udev-rules` prints, read by udevadm itself: every line is accepted, and
# a bound device that is added gets mode 0660, the seat's tag and the
# group; a removed or an unbound device gets nothing. udevadm runs in a
# private mount namespace whose rules folders hold only our files, on
# devices umockdev emulates; no udev daemon is needed.
#   udev_rules_test.sh <folder of the generated rules> <vantrel tool>
set -u
rules=$1
tool=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
if [ "${3:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || skip "needs root (a private mount namespace over the udev rules folders)"
  command -v udevadm >/dev/null || skip "udevadm is not installed (Debian package udev)"
  command -v umockdev-run >/dev/null || skip "umockdev-run is not installed (package umockdev)"
  unshare -m true 2>/dev/null || skip "this machine refuses a private mount namespace (unshare -m)"
  exec unshare -m sh "$0" "$rules" "$tool" --inside
fi

set -e
work=$(mktemp -d)
for d in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d /run/udev; do
  [ -d "$d" ] || continue
  mount -t tmpfs vantrel-test "$d"
done
mkdir -p /etc/udev/rules.d
cp "$rules/70-vantrel.rules" "$rules/70-vantrel-plugdev.rules" /etc/udev/rules.d/
VANTREL_BOARDS='04b4:1004 korvel' VANTREL_USB_BACKEND=null "$tool" doctor --udev-rules \
  >/etc/udev/rules.d/71-vantrel-local.rules
set +e

gid=$(getent group plugdev | cut -d: -f3)
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# case: vid pid action, what our rules must do (grant or nothing)
while read -r vid pid action want; do
  dev=$work/$vid-$pid-$action.umockdev
  rm -rf /run/udev/data /run/udev/tags # no state of the case before
  cat >"$dev" <<DEV
P: /devices/pci0000:00/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: MAJOR=189
E: MINOR=1
E: DEVNAME=/dev/bus/usb/001/002
E: BUSNUM=001
E: DEVNUM=002
A: idVendor=$vid\n
A: idProduct=$pid\n
DEV
  out=$(umockdev-run -d "$dev" -- udevadm test --action="$action" \
    /sys/devices/pci0000:00/usb1/1-1 2>&1)
  echo "$out" | grep -q 'DEVPATH=/devices/pci0000:00/usb1/1-1' ||
    fail "$vid:$pid $action: udevadm did not run: $out"
  bad=$(echo "$out" | grep -i 'vantrel.*\(invalid\|ignoring\|unknown\)')
  [ -z "$bad" ] || fail "$vid:$pid $action: udevadm refused: $bad"
  ours=$(echo "$out" | grep 'vantrel[a-z-]*\.rules:[0-9]* ')
  tags=$(echo "$out" | grep '^TAGS=')
  if [ "$want" = grant ]; then
    echo "$ours" | grep -q ' MODE 0660$' || fail "$vid:$pid $action: no mode 0660: $ours"
    echo "$tags" | grep -q ':uaccess:' || fail "$vid:$pid $action: no uaccess tag: $tags"
    if [ -n "$gid" ]; then
      echo "$ours" | grep -q " GROUP $gid\$" || fail "$vid:$pid $action: no group plugdev: $ours"
    fi
  else
    [ -z "$ours" ] || fail "$vid:$pid $action: our rules acted: $ours"
    case $tags in *uaccess*) fail "$vid:$pid $action: tagged uaccess: $tags" ;; esac
  fi
done <<CASES
f055 012c add grant
f055 012c change grant
04b4 1004 add grant
f055 012c remove nothing
1234 5678 add nothing
CASES

rm -rf "$work"
[ "$failures" = 0 ] || exit 1
echo "udevadm $(udevadm --version) takes the rules; bound devices get mode 0660 and uaccess${gid:+ and group plugdev ($gid)}"
