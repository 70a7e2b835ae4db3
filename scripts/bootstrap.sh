#!/usr/bin/env bash
# Installs every Debian package Quorvex needs to build, run and test.
# Idempotent; run as root on Debian 12. Uses apt-get only.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libssl-dev libgmime-3.0-dev libsystemd-dev
  # the script engine's regular expressions
  libpcre2-dev
  # the verification image (graphics, JPEG, fonts) and the web host's HTTP
  libgd-dev fonts-wqy-microhei libmicrohttpd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the script engine's fuzz target (QV_FUZZ)
  clang-14
  python3
  # the web-mail site's end-to-end test in a real browser
  python3-selenium chromium chromium-driver
  # the real virus scanner of the delivery tests (signatures made by the tests)
  clamav
  # real SMTP peers of the receiver's tests (swaks needs the two perl modules for TLS)
  swaks libnet-ssleay-perl libio-socket-ssl-perl openssl
  # real POP3 clients of the POP3 server's tests
  curl fetchmail
  # real DNS and SMTP peers of the gateway's tests (smtp-sink comes with postfix)
  dnsmasq-base python3-dnslib python3-aiosmtpd postfix
  # the external POP3 server of the collectors' tests
  dovecot-core dovecot-pop3d
  # the administration console (Qt 6 Widgets, Network, DBus, Test), a CJK font
  # for its texts, and its tests: X server for the screenshots, private D-Bus
  qt6-base-dev fonts-wqy-microhei xvfb xauth dbus locales
  # bench/compare: its peers are postfix (with smtp-source/smtp-sink) and
  # dovecot above; perf for its --profile
  linux-perf
)
# Recommended on desktops running the console (better CJK glyphs): fonts-noto-cjk

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The console's tests save settings under a German desktop locale (decimal comma).
ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    if [ "$(id -u)" -eq 0 ] && command -v localedef >/dev/null; then
      localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
    fi
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  ensure_test_locale
  echo "bootstrap: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# postfix installs non-interactively only with its mailer type preseeded.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_test_locale
echo "bootstrap: installed ${missing[*]}"
