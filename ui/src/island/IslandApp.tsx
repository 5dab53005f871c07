// Root of the island window's page; the overlay's interface is built on it.
export default function IslandApp() {
  return null;
}
