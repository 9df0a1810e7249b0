#!/bin/sh
# A throw-away OpenSSH server on 127.0.0.1 for the SSH client tests.
#   zv_sshd.sh prepare DIR PORT   keys, sshd_config and known-hosts files in DIR (mode 700)
#   zv_sshd.sh serve DIR          inside a test sandbox: sets root's password from DIR/password in
#                                 the sandbox's private /etc, then runs sshd in the foreground
# Files left in DIR: ssh_host_ed25519_key(.pub), other_host_key(.pub), id_ed25519(.pub),
# authorized_keys, known_hosts (the server's key), known_hosts_wrong (another key for the same
# host and port), known_hosts_unknown (the key, but for another port), sshd_config, sshd.log.
set -eu
cmd=$1
dir=$2

case "$cmd" in
prepare)
  port=$3
  chmod 700 "$dir"
  ssh-keygen -q -t ed25519 -N '' -C zvtest-host -f "$dir/ssh_host_ed25519_key"
  ssh-keygen -q -t ed25519 -N '' -C zvtest-other -f "$dir/other_host_key"
  ssh-keygen -q -t ed25519 -N '' -C zvtest-user -f "$dir/id_ed25519"
  cp "$dir/id_ed25519.pub" "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"
  key=$(cut -d' ' -f1,2 "$dir/ssh_host_ed25519_key.pub")
  other=$(cut -d' ' -f1,2 "$dir/other_host_key.pub")
  # OpenSSH names the default port by the bare address.
  if [ "$port" = 22 ]; then at=127.0.0.1; else at="[127.0.0.1]:$port"; fi
  echo "$at $key" > "$dir/known_hosts"
  echo "$at $other" > "$dir/known_hosts_wrong"
  echo "[127.0.0.1]:$((port + 1)) $key" > "$dir/known_hosts_unknown"
  cat > "$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
AddressFamily inet
HostKey $dir/ssh_host_ed25519_key
PidFile none
PermitRootLogin yes
AllowUsers root
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
X11Forwarding no
PrintMotd no
PrintLastLog no
MaxStartups 100:30:200
MaxSessions 50
LoginGraceTime 20
LogLevel VERBOSE
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  # Lines a test adds (SetEnv and the like).
  if [ -f "$dir/sshd_config.extra" ]; then cat "$dir/sshd_config.extra" >> "$dir/sshd_config"; fi
  ;;
serve)
  # /etc is the sandbox's overlay: the password change stays inside it.
  printf 'root:%s\n' "$(cat "$dir/password")" | chpasswd
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  exec /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log"
  ;;
*)
  echo "usage: $0 prepare DIR PORT | serve DIR" >&2
  exit 2
  ;;
esac
