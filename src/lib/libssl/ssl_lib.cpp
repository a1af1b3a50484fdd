// TLS sessions, keys and certificates.
