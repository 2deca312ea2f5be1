if command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1; then
    nft add chain inet fw4 zozidu_doriza_nat
    nft flush chain inet fw4 zozidu_doriza_nat
    nft add rule inet fw4 zozidu_doriza_nat ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 } counter return
    nft add rule inet fw4 zozidu_doriza_nat fib daddr type local counter return
    nft add rule inet fw4 zozidu_doriza_nat ct direction reply counter return
    nft add rule inet fw4 zozidu_doriza_nat meta l4proto tcp counter redirect to :7892
    nft add rule inet fw4 dstnat meta nfproto ipv4 meta l4proto tcp counter jump zozidu_doriza_nat
    nft add chain inet fw4 zozidu_doriza_mangle
    nft flush chain inet fw4 zozidu_doriza_mangle
    nft add rule inet fw4 zozidu_doriza_mangle meta l4proto { tcp, udp } iifname "utun" counter return
    nft add rule inet fw4 zozidu_doriza_mangle ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 } counter return
    nft add rule inet fw4 zozidu_doriza_mangle fib daddr type local counter return
    nft add rule inet fw4 zozidu_doriza_mangle ct direction reply counter return
    nft add rule inet fw4 zozidu_doriza_mangle icmp type echo-request meta mark set 0x1a3 counter accept
    nft add rule inet fw4 zozidu_doriza_mangle meta l4proto udp meta mark set 0x1a3 counter
    nft add rule inet fw4 mangle_prerouting meta nfproto ipv4 counter jump zozidu_doriza_mangle
    nft add chain inet fw4 zozidu_doriza_nat6
    nft flush chain inet fw4 zozidu_doriza_nat6
    nft add rule inet fw4 zozidu_doriza_nat6 ip6 daddr { ::/128, ::1/128, ::ffff:0:0/96, ::ffff:0:0:0/96, 64:ff9b::/96, 100::/64, 2001::/32, 2001:20::/28, 2001:db8::/32, 2002::/16, fc00::/7, fd7a:115c:a1e0::/48, fe80::/10, ff00::/8 } counter return
    nft add rule inet fw4 zozidu_doriza_nat6 fib daddr type local counter return
    nft add rule inet fw4 zozidu_doriza_nat6 ct direction reply counter return
    nft add rule inet fw4 zozidu_doriza_nat6 meta l4proto tcp counter redirect to :7892
    nft add rule inet fw4 dstnat meta nfproto ipv6 meta l4proto tcp counter jump zozidu_doriza_nat6
    nft add chain inet fw4 zozidu_doriza_mangle6
    nft flush chain inet fw4 zozidu_doriza_mangle6
    nft add rule inet fw4 zozidu_doriza_mangle6 meta l4proto { tcp, udp } iifname "utun" counter return
    nft add rule inet fw4 zozidu_doriza_mangle6 ip6 daddr { ::/128, ::1/128, ::ffff:0:0/96, ::ffff:0:0:0/96, 64:ff9b::/96, 100::/64, 2001::/32, 2001:20::/28, 2001:db8::/32, 2002::/16, fc00::/7, fd7a:115c:a1e0::/48, fe80::/10, ff00::/8 } counter return
    nft add rule inet fw4 zozidu_doriza_mangle6 fib daddr type local counter return
    nft add rule inet fw4 zozidu_doriza_mangle6 ct direction reply counter return
    nft add rule inet fw4 zozidu_doriza_mangle6 icmpv6 type echo-request meta mark set 0x1a3 counter accept
    nft add rule inet fw4 zozidu_doriza_mangle6 meta l4proto udp meta mark set 0x1a3 counter
    nft add rule inet fw4 mangle_prerouting meta nfproto ipv6 counter jump zozidu_doriza_mangle6
    nft insert rule inet fw4 forward oifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 forward iifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 input iifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 srcnat oifname "utun" counter return comment \"zozidu_doriza\"
    nft insert rule inet fw4 input ct status dnat counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 input_wan meta l4proto { tcp, udp } th dport { 1053, 7890, 7891, 7892, 7895, 8000, 19090 } counter reject comment \"zozidu_doriza\"
elif command -v iptables >/dev/null 2>&1; then
    iptables -t nat -N ZOZIDU_DORIZA_NAT 2>/dev/null
    iptables -t nat -F ZOZIDU_DORIZA_NAT
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 0.0.0.0/8 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 10.0.0.0/8 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 100.64.0.0/10 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 127.0.0.0/8 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 169.254.0.0/16 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 172.16.0.0/12 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 192.168.0.0/16 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 224.0.0.0/4 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -d 240.0.0.0/4 -j RETURN
    iptables -t nat -A ZOZIDU_DORIZA_NAT -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null || \
        for addr in $(ip -4 -o addr show | awk '{print $4}' | cut -d/ -f1); do
            iptables -t nat -A ZOZIDU_DORIZA_NAT -d "$addr" -j RETURN
        done
    iptables -t nat -A ZOZIDU_DORIZA_NAT -p tcp -j REDIRECT --to-ports 7892
    iptables -t nat -A PREROUTING -p tcp -j ZOZIDU_DORIZA_NAT
    iptables -I INPUT -m conntrack --ctstate DNAT -m comment --comment zozidu_doriza -j ACCEPT
    iptables -t mangle -N ZOZIDU_DORIZA 2>/dev/null
    iptables -t mangle -F ZOZIDU_DORIZA
    iptables -t mangle -A ZOZIDU_DORIZA -i utun -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 0.0.0.0/8 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 10.0.0.0/8 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 100.64.0.0/10 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 127.0.0.0/8 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 169.254.0.0/16 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 172.16.0.0/12 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 192.168.0.0/16 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 224.0.0.0/4 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -d 240.0.0.0/4 -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null || \
        for addr in $(ip -4 -o addr show | awk '{print $4}' | cut -d/ -f1); do
            iptables -t mangle -A ZOZIDU_DORIZA -d "$addr" -j RETURN
        done
    iptables -t mangle -A ZOZIDU_DORIZA -m conntrack --ctdir REPLY -j RETURN
    iptables -t mangle -A ZOZIDU_DORIZA -p icmp --icmp-type echo-request -j MARK --set-mark 0x1a3
    iptables -t mangle -A ZOZIDU_DORIZA -p udp -j MARK --set-mark 0x1a3
    iptables -t mangle -A PREROUTING -j ZOZIDU_DORIZA
    iptables -I FORWARD -o utun -m comment --comment zozidu_doriza -j ACCEPT
    iptables -I FORWARD -i utun -m comment --comment zozidu_doriza -j ACCEPT
    iptables -I INPUT -i utun -m comment --comment zozidu_doriza -j ACCEPT
    for p in 1053 7890 7891 7892 7895 8000 19090; do for proto in tcp udp; do iptables -I zone_wan_input -p $proto --dport $p -m comment --comment zozidu_doriza -j REJECT 2>/dev/null; done; done
    if command -v ip6tables >/dev/null 2>&1; then
    ip6tables -t nat -N ZOZIDU_DORIZA_NAT 2>/dev/null
    ip6tables -t nat -F ZOZIDU_DORIZA_NAT
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d ::/128 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d ::1/128 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d ::ffff:0:0/96 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d ::ffff:0:0:0/96 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 64:ff9b::/96 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 100::/64 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 2001::/32 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 2001:20::/28 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 2001:db8::/32 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d 2002::/16 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d fc00::/7 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d fd7a:115c:a1e0::/48 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d fe80::/10 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -d ff00::/8 -j RETURN
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null
    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -p tcp -j REDIRECT --to-ports 7892
    ip6tables -t nat -A PREROUTING -p tcp -j ZOZIDU_DORIZA_NAT
    ip6tables -I INPUT -m conntrack --ctstate DNAT -m comment --comment zozidu_doriza -j ACCEPT
    ip6tables -t mangle -N ZOZIDU_DORIZA 2>/dev/null
    ip6tables -t mangle -F ZOZIDU_DORIZA
    ip6tables -t mangle -A ZOZIDU_DORIZA -i utun -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d ::/128 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d ::1/128 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d ::ffff:0:0/96 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d ::ffff:0:0:0/96 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 64:ff9b::/96 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 100::/64 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 2001::/32 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 2001:20::/28 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 2001:db8::/32 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d 2002::/16 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d fc00::/7 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d fd7a:115c:a1e0::/48 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d fe80::/10 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -d ff00::/8 -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null
    ip6tables -t mangle -A ZOZIDU_DORIZA -m conntrack --ctdir REPLY -j RETURN
    ip6tables -t mangle -A ZOZIDU_DORIZA -p ipv6-icmp --icmpv6-type echo-request -j MARK --set-mark 0x1a3
    ip6tables -t mangle -A ZOZIDU_DORIZA -p udp -j MARK --set-mark 0x1a3
    ip6tables -t mangle -A PREROUTING -j ZOZIDU_DORIZA
    ip6tables -I FORWARD -o utun -m comment --comment zozidu_doriza -j ACCEPT
    ip6tables -I FORWARD -i utun -m comment --comment zozidu_doriza -j ACCEPT
    ip6tables -I INPUT -i utun -m comment --comment zozidu_doriza -j ACCEPT
    for p in 1053 7890 7891 7892 7895 8000 19090; do for proto in tcp udp; do ip6tables -I zone_wan_input -p $proto --dport $p -m comment --comment zozidu_doriza -j REJECT 2>/dev/null; done; done
    fi
fi
