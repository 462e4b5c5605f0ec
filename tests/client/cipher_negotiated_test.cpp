// Negotiated keystream tests follow.
