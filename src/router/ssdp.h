// SSDP, the search half of UPnP discovery: the M-SEARCH request for an Internet
// Gateway Device and the reading of a device's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace cv {

// An M-SEARCH for `search_target` sent to `host` (the group's text as the Host
// header carries it, e.g. "239.255.255.250:1900" or "[ff02::c]:1900").
std::string ssdp_search_request(std::string_view host, std::string_view search_target);

// The LOCATION of a "200 OK" search reply; nullopt for anything else.
std::optional<std::string> ssdp_reply_location(std::string_view reply);

// The index of the interface that carries `address`, 0 when none does.
unsigned interface_index_of(const boost::asio::ip::address& address);

}  // namespace cv
