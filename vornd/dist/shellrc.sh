# Start-up file of the interactive shells that vornd opens on a
# pseudo-terminal (named in ENV; POSIX shells read it). Installed as
# /opt/vorn/etc/vornd/shellrc.sh. It sets a prompt that names the appliance.
PS1="vorn $(uname -n)# "
