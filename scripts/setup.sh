#!/usr/bin/env bash
# Installs, with apt-get, what Kelvadon needs on Debian 12 and is not installed yet.
#
#   scripts/setup.sh build   compiler, CMake, Ninja, pkg-config, Qt 6 (with D-Bus),
#                            QtKeychain with libsecret (saved passwords in the desktop's
#                            keyring), GMime 3 (reading and writing MIME messages), ccache,
#                            xdg-utils (xdg-open is the built-in text viewer), and OpenSSL's
#                            library with the system's trusted certificates, which Qt's TLS
#                            uses: enough to build and run
#   scripts/setup.sh test    the above plus GoogleTest, the real servers the integration tests
#                            start privately (Dovecot POP3, Cyrus IMAP with the SASL password
#                            tool, aiosmtpd), the openssl command that
#                            makes their test certificates at run time, and Xvfb with openbox,
#                            xdotool and the X11 utilities for the tests under a real window
#                            manager, a D-Bus daemon and GNOME Keyring for the keyring and
#                            notification tests on a private bus, and the validators of the
#                            desktop entry and the AppStream file  (the default)
#   scripts/setup.sh fuzz    the build packages plus clang and its sanitizer and libFuzzer
#                            runtimes, for scripts/fuzz.sh only
#
# Runs apt-get through sudo when not root. Installing Dovecot (POP3, IMAP), Cyrus or the SASL tools
# must not start a system server: their service starts are held back during the install and, on a
# systemd machine, the services are disabled again when this script was the one to install
# them. The tests never use a system service; they start their own servers on loopback.
#
# Cyrus IMAP. Debian's cyrus-imapd package (imapd and idled) conflicts with dovecot-imapd, as
# both provide imap-server, so only cyrus-common (the master, lmtpd, deliver, the libraries)
# is installed, and the cyrus-imapd package of the same version is unpacked, not installed,
# into /usr/local/lib/kelvadon-test/cyrus-imapd (again after an update of cyrus-common).
# cyrus-common needs a mail transport agent: when none is installed, dma (a small one that
# runs no daemon) is installed with it instead of the default exim4 daemon.
set -euo pipefail

build_packages=(cmake g++ ninja-build pkgconf qt6-base-dev qt6-multimedia-dev qtkeychain-qt6-dev qcoro-qt6-dev
                libgmime-3.0-dev libsecret-1-0 fonts-dejavu-core ccache xdg-utils libssl3
                ca-certificates)
test_packages=(libgtest-dev libgmock-dev dovecot-pop3d dovecot-imapd cyrus-common sasl2-bin
               python3-aiosmtpd openssl xvfb xauth openbox xdotool x11-utils dbus-daemon
               gnome-keyring desktop-file-utils appstream)
fuzz_packages=(clang libclang-rt-14-dev)

case "${1:-test}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  fuzz) wanted=("${build_packages[@]}" "${fuzz_packages[@]}") ;;
  *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
# cyrus-common needs a mail transport agent: dma when none is installed. (No grep -q: with
# pipefail, grep ending early could fail dpkg-query on the closed pipe.)
mtas=$(dpkg-query -W -f='${Status} ${Provides}\n' 2>/dev/null |
       grep '^install ok installed .*mail-transport-agent' || true)
if [[ " ${missing[*]} " == *" cyrus-common "* && -z "$mtas" ]]; then
  missing=(dma "${missing[@]}")
fi

cyrus_unpacked=/usr/local/lib/kelvadon-test/cyrus-imapd
# True when imapd is there for the tests: the cyrus-imapd package, or the unpacked copy that
# matches the installed cyrus-common.
cyrus_imapd_ready() {
  [[ " ${wanted[*]} " != *" cyrus-common "* ]] && return 0
  [[ -x /usr/lib/cyrus/bin/imapd ]] && return 0
  installed cyrus-common || return 0
  [[ -x "$cyrus_unpacked/usr/lib/cyrus/bin/imapd" &&
     "$(cat "$cyrus_unpacked/version" 2>/dev/null)" == "$(dpkg-query -W -f='${Version}' cyrus-common)" ]]
}

if ((${#missing[@]} == 0)) && cyrus_imapd_ready; then
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

unpack_cyrus_imapd() {
  local version work
  version=$(dpkg-query -W -f='${Version}' cyrus-common)
  echo "setup: unpacking cyrus-imapd $version into $cyrus_unpacked"
  work=$(mktemp -d)
  # As root apt-get downloads as _apt, which must be able to write there.
  ((EUID == 0)) && chown _apt "$work" 2>/dev/null || true
  # apt-get download writes into the current folder; the package is not installed. Each
  # step is checked: set -e does not hold inside a function called as a condition.
  if (cd "$work" && apt-get download -q "cyrus-imapd=$version") &&
     "${sudo[@]}" rm -rf "$cyrus_unpacked" && "${sudo[@]}" mkdir -p "$cyrus_unpacked" &&
     "${sudo[@]}" dpkg-deb -x "$work"/cyrus-imapd_*.deb "$cyrus_unpacked" &&
     echo "$version" | "${sudo[@]}" tee "$cyrus_unpacked/version" >/dev/null; then
    rm -rf "$work"
    return 0
  fi
  rm -rf "$work"
  return 1
}

if ((${#missing[@]} == 0)); then
  if ! unpack_cyrus_imapd; then
    "${sudo[@]}" apt-get update -q
    unpack_cyrus_imapd
  fi
  exit 0
fi

echo "setup: installing ${missing[*]}"
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ " ${missing[*]} " =~ " "(dovecot-pop3d|dovecot-imapd|cyrus-common|sasl2-bin)" " && ! -e "$policy" ]]; then
  # Exit code 101 tells invoke-rc.d and deb-systemd-invoke not to start services.
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  made_policy=1
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

if ((made_policy)) && [[ -d /run/systemd/system ]]; then
  "${sudo[@]}" systemctl disable --now dovecot.service dovecot.socket cyrus-imapd.service \
    saslauthd.service >/dev/null 2>&1 || true
fi

cyrus_imapd_ready || unpack_cyrus_imapd
