if command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1; then
    nft add chain inet fw4 zozidu_doriza_mangle
    nft flush chain inet fw4 zozidu_doriza_mangle
    nft add rule inet fw4 zozidu_doriza_mangle meta l4proto { tcp, udp } iifname "utun" counter return
    nft add rule inet fw4 zozidu_doriza_mangle ip daddr { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, 240.0.0.0/4 } counter return
    nft add rule inet fw4 zozidu_doriza_mangle fib daddr type local counter return
    nft add rule inet fw4 zozidu_doriza_mangle ct direction reply counter return
    nft add rule inet fw4 zozidu_doriza_mangle icmp type echo-request meta mark set 0x1a3 counter accept
    nft add rule inet fw4 zozidu_doriza_mangle meta mark set 0x1a3 counter
    nft add rule inet fw4 mangle_prerouting meta nfproto ipv4 counter jump zozidu_doriza_mangle
    nft insert rule inet fw4 forward oifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 forward iifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 input iifname "utun" counter accept comment \"zozidu_doriza\"
    nft insert rule inet fw4 srcnat oifname "utun" counter return comment \"zozidu_doriza\"
    nft insert rule inet fw4 input_wan meta l4proto { tcp, udp } th dport { 1053, 7890, 7891, 7892, 7895, 19090 } counter reject comment \"zozidu_doriza\"
elif command -v iptables >/dev/null 2>&1; then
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
    iptables -t mangle -A ZOZIDU_DORIZA -j MARK --set-mark 0x1a3
    iptables -t mangle -A PREROUTING -j ZOZIDU_DORIZA
    iptables -I FORWARD -o utun -m comment --comment zozidu_doriza -j ACCEPT
    iptables -I FORWARD -i utun -m comment --comment zozidu_doriza -j ACCEPT
    iptables -I INPUT -i utun -m comment --comment zozidu_doriza -j ACCEPT
    for p in 1053 7890 7891 7892 7895 19090; do for proto in tcp udp; do iptables -I zone_wan_input -p $proto --dport $p -m comment --comment zozidu_doriza -j REJECT 2>/dev/null; done; done
fi
