// Writes and reads back every case of a case file with the JDK's
// DataOutputStream and DataInputStream, one output line per case:
//   <hex of the bytes written> <value read back from those bytes>
// Cases are "<kind> <argument>": boolean, byte, char, short, int, long (decimal),
// float, double (raw IEEE-754 bits in hex), utf (UTF-16 code units in hex, four
// digits each, "-" for the empty string). A string too long for writeUTF
// prints "TOOLONG"; numbers read back print as decimal, floats and doubles as
// raw bits in hex, strings as UTF-16 code units in hex ("-" when empty).

import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.FileReader;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UTFDataFormatException;

public class DataStreamOracle {
  private static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) out.append(String.format("%02x", b & 0xff));
    return out.length() == 0 ? "-" : out.toString();
  }

  private static String units(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); i++) out.append(String.format("%04x", (int) text.charAt(i)));
    return out.length() == 0 ? "-" : out.toString();
  }

  private static String fromUnits(String hexUnits) {
    if (hexUnits.equals("-")) return "";
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < hexUnits.length(); i += 4) {
      out.append((char) Integer.parseInt(hexUnits.substring(i, i + 4), 16));
    }
    return out.toString();
  }

  private static String run(String kind, String arg) throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    switch (kind) {
      case "boolean": out.writeBoolean(Long.parseLong(arg) != 0); break;
      case "byte": out.writeByte((int) Long.parseLong(arg)); break;
      case "char": out.writeChar((int) Long.parseLong(arg)); break;
      case "short": out.writeShort((int) Long.parseLong(arg)); break;
      case "int": out.writeInt((int) Long.parseLong(arg)); break;
      case "long": out.writeLong(Long.parseLong(arg)); break;
      case "float": out.writeFloat(Float.intBitsToFloat(Integer.parseUnsignedInt(arg, 16))); break;
      case "double": out.writeDouble(Double.longBitsToDouble(Long.parseUnsignedLong(arg, 16))); break;
      case "utf":
        try {
          out.writeUTF(fromUnits(arg));
        } catch (UTFDataFormatException e) {
          return "TOOLONG";
        }
        break;
      default: throw new IOException("unknown kind " + kind);
    }
    out.flush();
    byte[] written = bytes.toByteArray();
    DataInputStream in = new DataInputStream(new ByteArrayInputStream(written));
    String back;
    switch (kind) {
      case "boolean": back = in.readBoolean() ? "1" : "0"; break;
      case "byte": back = Byte.toString(in.readByte()); break;
      case "char": back = Integer.toString(in.readChar()); break;
      case "short": back = Short.toString(in.readShort()); break;
      case "int": back = Integer.toString(in.readInt()); break;
      case "long": back = Long.toString(in.readLong()); break;
      case "float": back = String.format("%08x", Float.floatToRawIntBits(in.readFloat())); break;
      case "double": back = String.format("%016x", Double.doubleToRawLongBits(in.readDouble())); break;
      default: back = units(in.readUTF()); break;
    }
    return hex(written) + " " + back;
  }

  public static void main(String[] args) throws IOException {
    PrintStream stdout = new PrintStream(System.out, false, "US-ASCII");
    try (BufferedReader cases = new BufferedReader(new FileReader(args[0]))) {
      String line;
      while ((line = cases.readLine()) != null) {
        int blank = line.indexOf(' ');
        stdout.println(run(line.substring(0, blank), line.substring(blank + 1)));
      }
    }
    stdout.flush();
  }
}
