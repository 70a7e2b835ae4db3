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
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the script engine's fuzz target (QV_FUZZ)
  clang-14
  python3
  # the real virus scanner of the delivery tests (signatures made by the tests)
  clamav
  # real SMTP peers of the receiver's tests
  swaks
  # real POP3 clients of the POP3 server's tests
  curl fetchmail
  # real DNS and SMTP peers of the gateway's tests (smtp-sink comes with postfix)
  dnsmasq-base python3-dnslib python3-aiosmtpd postfix
  # the external POP3 server of the collectors' tests
  dovecot-core dovecot-pop3d
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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
echo "bootstrap: installed ${missing[*]}"
