# Start-up file for the interactive shells that vornd starts on a
# pseudo-terminal. Installed as /opt/vorn/etc/vornd/shellrc.sh; edit to taste.
PS1='\u@\h:\w\$ '
export PS1
