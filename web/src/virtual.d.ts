declare module "virtual:native-copy/*" {
  const messages: Record<string, string>;
  export default messages;
}
