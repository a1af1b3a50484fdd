// Connections by URL, proxies and the HTTP GET client.
