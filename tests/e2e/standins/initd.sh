#!/bin/sh
# Stand-in for the OpenWrt init script of @NAME@ (procd/rc.common style).
# Every call is appended to the box's call log as "@NAME@ ACTION"; enable,
# disable and enabled manage the /etc/rc.d links like rc.common does.
# A test makes an action fail by creating $SHARE/fail/@NAME@.ACTION.
NAME=@NAME@
START=@START@
STOP=@STOP@
SHARE=/run/zarn-box
action="${1:-help}"
echo "$NAME $*" >> "$SHARE/calls.log"

if [ -e "$SHARE/fail/$NAME.$action" ]; then
	echo "$NAME: $action failed (simulated)" >&2
	exit 1
fi

case "$action" in
	enable)
		ln -sf "../init.d/$NAME" "/etc/rc.d/S$START$NAME"
		ln -sf "../init.d/$NAME" "/etc/rc.d/K$STOP$NAME"
		;;
	disable)
		rm -f /etc/rc.d/S??"$NAME" /etc/rc.d/K??"$NAME"
		;;
	enabled)
		for link in /etc/rc.d/S??"$NAME"; do
			[ -e "$link" ] && exit 0
		done
		exit 1
		;;
	start|stop|restart|reload|boot|shutdown|status|running|info)
		;;
	*)
		echo "Syntax: /etc/init.d/$NAME [command]" >&2
		exit 1
		;;
esac
exit 0
