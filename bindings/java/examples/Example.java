import dravik.Cipher;
import dravik.MixingQueue;
import dravik.Speaker;
import java.util.Arrays;

public class Example {
    public static void main(String[] args) {
        byte[] key = new byte[32]; // use a real key
        try (Cipher cipher = new Cipher(key)) {
            byte[] packet = cipher.encrypt("voice frame".getBytes());
            System.out.println(packet.length + " bytes: " + new String(cipher.decrypt(packet)));
        }
        try (MixingQueue mixer = new MixingQueue(4800)) {
            Speaker alice = mixer.addSpeaker(1);
            Speaker bob = mixer.addSpeaker(2);
            short[] loud = new short[960];
            Arrays.fill(loud, (short) 20000);
            alice.enqueue(loud);
            bob.enqueue(loud);
            short[] mix = mixer.dequeue(960);   // 40000 saturates to 32767
            System.out.println("mixed sample: " + mix[0]);
        }                                       // removes alice and bob, then the queue
    }
}
