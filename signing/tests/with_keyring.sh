#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring Secret Service, under a
# temporary HOME: the login keyring is made and unlocked with a fixed password fed on standard
# input. The keyring daemon and the bus are stopped when the command ends.
# The bus starts no service of the host's on demand: a call reaching the Secret Service before the
# daemon owns its name, or a keyring asking for a prompt, fails at once instead of starting a second
# daemon or a prompter that waits for a display forever. A keyring that never comes up fails the
# run before the command starts.
#   with_keyring.sh COMMAND [ARGUMENT...]
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/run" "$home/services"
chmod 700 "$home/run"
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$home/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$home/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
dbus-run-session --config-file="$home/bus.conf" -- sh -c '
    printf "%s" "portachiavi di prova" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then
            echo "with_keyring.sh: the Secret Service did not come up in 60 s" >&2
            kill $keyring 2>/dev/null
            wait $keyring 2>/dev/null
            exit 1
        fi
        sleep 0.1
    done
    "$@"
    status=$?
    kill $keyring 2>/dev/null
    wait $keyring 2>/dev/null
    exit $status' sh "$@"
